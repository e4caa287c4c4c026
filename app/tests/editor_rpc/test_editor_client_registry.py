"""The identities of the live editor connections: listing, roles, replacing and removing."""

import importlib

import pytest

from app.apps.code_zov.client_presentation import client_presentation_identity_from_environ
from app.apps.code_zov.monaco_editor import editor_client_registry

ALICE = "client_" + "a" * 12
BOB = "client_" + "b" * 12


@pytest.fixture
def registry():
    """The module reloaded: its process-wide map starts empty."""
    return importlib.reload(editor_client_registry)


def identity(client, role="primary"):
    return client_presentation_identity_from_environ({"QUERY_STRING": f"client_instance_id={client}&client_role={role}"})


def test_an_empty_registry(registry):
    assert registry.connected_editor_client_instance_ids() == ()
    assert registry.editor_client_role_for_instance(ALICE) is None
    assert registry.editor_client_identity("sid-1") is None


def test_roles_follow_the_connections_of_a_client(registry):
    registry.register_editor_client("s-primary", identity(ALICE))
    registry.register_editor_client("s-secondary", identity(ALICE, "secondary"))
    steps = [
        (None, "secondary"),
        ("s-secondary", "primary"),
        ("s-primary", None),
    ]
    for leaving, role in steps:
        if leaving is not None:
            assert registry.unregister_editor_client(leaving)["clientInstanceId"] == ALICE
        assert registry.editor_client_role_for_instance(ALICE) == role
    assert registry.connected_editor_client_instance_ids() == ()


def test_listing_and_lookups(registry):
    registry.register_editor_client("s3", identity(BOB))
    registry.register_editor_client("s1", identity(ALICE))
    registry.register_editor_client("s2", identity(ALICE, "secondary"))
    ids = registry.connected_editor_client_instance_ids()
    assert ids == (ALICE, BOB)
    assert isinstance(ids, tuple)
    assert registry.editor_client_identity("s2") == identity(ALICE, "secondary")
    assert registry.editor_client_role_for_instance(ALICE.upper()) is None
    assert registry.editor_client_role_for_instance(BOB) == "primary"


def test_registering_again_replaces_and_one_unregister_removes(registry):
    registry.register_editor_client("s1", identity(ALICE))
    registry.register_editor_client("s1", identity(BOB, "secondary"))
    assert registry.connected_editor_client_instance_ids() == (BOB,)
    assert registry.editor_client_role_for_instance(ALICE) is None
    assert registry.unregister_editor_client("s1") == identity(BOB, "secondary")
    assert registry.editor_client_identity("s1") is None
    assert registry.unregister_editor_client("s1") is None
    assert registry.unregister_editor_client("never") is None
    assert registry.connected_editor_client_instance_ids() == ()
