"""A browser window's identity from its connect query, the per-client room, and the codec gate."""

import pytest

from app.apps.code_zov.client_presentation import (client_presentation_identity_from_environ, client_presentation_room,
                                                   normalize_client_instance_id, normalize_client_role,
                                                   normalize_window_id)
from app.apps.code_zov.frontend_rpc_codec import FrontendRpcCodecError, require_msgpack_v1_auth

ID12 = "client_" + "a1b2c3d4e5f6"
ID64 = "client_" + "0123456789abcdef" * 4
WIN20 = "window_" + "a" * 20


@pytest.mark.parametrize("value, expected", [
    ("  CLIENT_A1B2C3D4E5F6 \t", ID12),
    (ID12[:-1], None),  # 11 after the prefix
    (ID64, ID64),
    (ID64 + "a", None),  # 65
    ("client_a1b2c3-d4e5f6", None),
    ("client_a1b2c3_d4e5f6", None),
    ("client_a1b2c3 d4e5f6", None),
    ("clien_a1b2c3d4e5f6a", None),
    (ID12 + "\n", ID12),  # surrounding white space is trimmed
    ("client_a1b2c3d4e5f\u0666", None),  # an Arabic-Indic digit is no ASCII digit
    ("", None),
    (None, None),
    (123456789012345, None),
])
def test_client_instance_ids(value, expected):
    assert normalize_client_instance_id(value) == expected


@pytest.mark.parametrize("value, expected", [
    ("window_" + "b" * 19, None),
    (WIN20, WIN20),
    (" WINDOW_" + "C" * 64 + " ", "window_" + "c" * 64),
    ("window_" + "c" * 65, None),
    (ID12, None),
    (None, None),
])
def test_window_ids(value, expected):
    assert normalize_window_id(value) == expected


@pytest.mark.parametrize("value, expected", [
    ("secondary", "secondary"), (" SECONDARY ", "secondary"), ("Secondary\n", "secondary"),
    ("primary", "primary"), ("second", "primary"), ("", "primary"), (None, "primary"), (2, "primary"),
])
def test_roles(value, expected):
    assert normalize_client_role(value) == expected


def environ(query):
    return {"QUERY_STRING": query, "REMOTE_ADDR": "127.0.0.1"}


@pytest.mark.parametrize("query, expected", [
    (f"client_instance_id={ID12}", {"clientInstanceId": ID12, "windowId": None, "clientRole": "primary"}),
    (f"client_instance_id={ID12.upper()}&window_id={WIN20}&client_role=SECONDARY&other=1",
     {"clientInstanceId": ID12, "windowId": WIN20, "clientRole": "secondary"}),
    # a blank value is dropped before the first value is taken
    (f"client_instance_id=&client_instance_id={ID12}", {"clientInstanceId": ID12, "windowId": None, "clientRole": "primary"}),
    (f"client_instance_id=+&client_instance_id={ID12}", {"clientInstanceId": ID12, "windowId": None, "clientRole": "primary"}),
    # the first non-blank value wins, also when it is invalid
    (f"client_instance_id=client_bad&client_instance_id={ID12}", None),
    (f"client_instance_id={ID12}&client_instance_id=client_bad", {"clientInstanceId": ID12, "windowId": None, "clientRole": "primary"}),
    # percent-decoding and "+" as a space happen first
    ("client_instance_id=client%5Fa1b2c3d4e5f6", {"clientInstanceId": ID12, "windowId": None, "clientRole": "primary"}),
    (f"client_instance_id=+{ID12}+&window_id={WIN20[:-1]}&client_role=+secondary",
     {"clientInstanceId": ID12, "windowId": None, "clientRole": "secondary"}),
    (f"client_instance_id={ID12}&client_role=", {"clientInstanceId": ID12, "windowId": None, "clientRole": "primary"}),
    ("window_id=" + WIN20, None),
    ("", None),
    ("&".join(["x=1"] * 100) + f"&client_instance_id={ID12}", None),  # not the query of a window of this app
])
def test_identity_from_the_connect_query(query, expected):
    if expected is None:
        with pytest.raises(ValueError, match="^client_identity_required$"):
            client_presentation_identity_from_environ(environ(query))
        assert client_presentation_identity_from_environ(environ(query), required=False) is None
    else:
        identity = client_presentation_identity_from_environ(environ(query))
        assert identity == expected
        assert list(identity) == ["clientInstanceId", "windowId", "clientRole"]


@pytest.mark.parametrize("env", [{}, {"QUERY_STRING": None}, None, [("QUERY_STRING", f"client_instance_id={ID12}")],
                                 f"client_instance_id={ID12}"])
def test_environments_without_a_query(env):
    with pytest.raises(ValueError, match="^client_identity_required$"):
        client_presentation_identity_from_environ(env)
    assert client_presentation_identity_from_environ(env, required=False) is None


def test_rooms():
    assert client_presentation_room(ID12) == "code_zov:client:" + ID12
    assert client_presentation_room(" " + ID12.upper()) == client_presentation_room(ID12)
    for bad in ("client_x", "", "code_zov"):
        with pytest.raises(ValueError, match="^invalid_client_instance_id$"):
            client_presentation_room(bad)


@pytest.mark.parametrize("auth, allow_gzip, refusal", [
    (None, True, "missing_rpc_codec"),
    (["rpcCodec", "msgpack-v1"], True, "missing_rpc_codec"),
    ("msgpack-v1", False, "missing_rpc_codec"),
    ({}, True, "unsupported_rpc_codec"),
    ({"rpcCodec": None}, False, "unsupported_rpc_codec"),
    ({"rpcCodec": 1}, False, "unsupported_rpc_codec"),
    ({"rpcCodec": "MSGPACK-V1"}, True, "unsupported_rpc_codec"),
    ({"rpcCodec": "msgpack-v1 "}, True, "unsupported_rpc_codec"),
    ({"rpcCodec": "json"}, True, "unsupported_rpc_codec"),
    ({"rpcCodec": "msgpack-gzip-v1"}, False, "unsupported_rpc_codec"),
    ({"rpcCodec": "msgpack-gzip-v1"}, True, None),
    ({"rpcCodec": "msgpack-v1", "token": "t"}, False, None),
    ({"rpcCodec": "msgpack-v1"}, True, None),
])
def test_codec_gate(auth, allow_gzip, refusal):
    if refusal is None:
        assert require_msgpack_v1_auth(auth, allow_gzip=allow_gzip) is None
        return
    with pytest.raises(FrontendRpcCodecError) as caught:
        require_msgpack_v1_auth(auth, allow_gzip=allow_gzip)
    assert str(caught.value) == refusal
    assert isinstance(caught.value, ValueError)


def test_gzip_is_refused_by_default():
    with pytest.raises(FrontendRpcCodecError, match="^unsupported_rpc_codec$"):
        require_msgpack_v1_auth({"rpcCodec": "msgpack-gzip-v1"})
