"""Project directory tickets with an injected monotonic clock, browser clients admitted on a real
"/ui_ipc" namespace, and the real project service and explorer switch."""

import asyncio
import os

import pytest

from app.apps.code_zov.explorer.services import file_ops
from app.apps.code_zov.host import project_intent_backend as intent
from app.tests.host.support import CLIENT, make_project

OTHER = "client_0123456789ab"


class Clock:
    def __init__(self, now=1000.0):
        self.now = now
        self.ticks = []  # values handed out after the current one, one per reading

    def __call__(self):
        if self.ticks:
            self.now = self.ticks.pop(0)
        return self.now


@pytest.fixture
def clock(monkeypatch):
    made = Clock()
    monkeypatch.setattr(intent, "_clock", made)
    monkeypatch.setattr(intent, "_tickets", {})
    return made


@pytest.fixture
def browsers(sockets):
    def connect(*client_ids):
        for client_id in client_ids:
            sockets.connect(f"sid-{client_id}", f"client_instance_id={client_id}")
    connect(CLIENT, OTHER)
    return connect


def call(domain, params, client_id=CLIENT, **keywords):
    return domain.run(intent.handle_project_directory_intent(params, client_id=client_id, **keywords))


def prepare(domain, directory, client_id=CLIENT, **keywords):
    return call(domain, {"action": "prepare", "directory": directory}, client_id, **keywords)


def test_prepare_then_commit_opens_the_directory(tmp_path, app_env, domain, clock, browsers):
    target = make_project(tmp_path, "picked", sidecar=False)
    ready = prepare(domain, target)
    assert list(ready) == ["ok", "ticket", "path", "known", "requiresConfirmation"]
    assert len(ready["ticket"]) == 32 and int(ready["ticket"], 16) >= 0 and ready["ticket"] == ready["ticket"].lower()
    assert (ready["path"], ready["known"], ready["requiresConfirmation"]) == (target, False, False)
    opened = call(domain, {"action": "commit", "ticket": ready["ticket"]})
    assert opened["ok"] is True and opened["path"] == target and app_env.get_active_project() == target
    with pytest.raises(ValueError, match=f"^{intent.NOT_YOURS}$"):
        call(domain, {"action": "commit", "ticket": ready["ticket"]})
    # the active project is now this directory: committing it again changes nothing
    again = prepare(domain, target)
    assert again["requiresConfirmation"] is False
    assert call(domain, {"action": "commit", "ticket": again["ticket"]}) == {"ok": True, "path": target,
                                                                             "unchanged": True}


def test_blanks_that_are_part_of_the_name_are_kept(tmp_path, app_env, domain, clock, browsers):
    spaced = make_project(tmp_path, " spaced ", sidecar=False)
    assert prepare(domain, spaced)["path"] == spaced


def test_a_link_and_a_home_path_resolve_to_their_directory(home, app_env, domain, clock, browsers):
    real = make_project(home, "real", sidecar=False)
    os.symlink(real, home / "link")
    ready = prepare(domain, "~/link")
    assert ready["path"] == real
    assert intent._tickets[ready["ticket"]].identity == (os.stat(real).st_dev, os.stat(real).st_ino)


@pytest.mark.parametrize("directory, error, message", [
    ("   ", ValueError, "^Project directory is required$"), (None, ValueError, "^Project directory is required$"),
    ("{t}/file.txt", ValueError, "^Project target must be an existing directory$"),
    ("{t}/missing", ValueError, "^Folder not found: {t}/missing$"),
])
def test_prepare_refusals_store_nothing(tmp_path, app_env, domain, clock, browsers, directory, error, message):
    (tmp_path / "file.txt").write_text("x")
    with pytest.raises(error, match=message.format(t=tmp_path)):
        prepare(domain, directory.format(t=tmp_path) if directory else directory)
    assert intent._tickets == {}


def test_requires_confirmation_when_another_project_is_active(tmp_path, app_env, domain, clock, browsers):
    active = make_project(tmp_path, "active", history=app_env)
    app_env.set_active_project(active)
    file_ops.set_project_root(active)
    target = make_project(tmp_path, "picked", history=app_env)
    ready = prepare(domain, target)
    assert ready["known"] is True and ready["requiresConfirmation"] is True
    assert prepare(domain, active)["requiresConfirmation"] is False


def test_a_requester_without_a_browser_connection_is_refused(tmp_path, app_env, domain, clock, browsers):
    with pytest.raises(ValueError, match="^Project target host is disconnected$"):
        prepare(domain, str(tmp_path), client_id="ui_ipc_rpc")
    assert intent._tickets == {}


def test_an_app_intent_without_a_live_sidebar_is_refused(tmp_path, app_env, domain, clock, browsers):
    with pytest.raises(ValueError, match="^Sidebar target client is not connected$"):
        prepare(domain, str(tmp_path), source_context={"clientId": CLIENT, "hostId": "h", "presentationId": "p"},
                requester_app_id="file_explorer")


def test_sixty_four_pending_tickets_and_no_more(tmp_path, app_env, domain, clock, sockets):
    clients = [f"client_{n:012d}" for n in range(65)]
    for client in clients:
        sockets.connect(f"sid-{client}", f"client_instance_id={client}")
    tickets = [prepare(domain, str(tmp_path), client)["ticket"] for client in clients[:64]]
    assert len(intent._tickets) == 64
    with pytest.raises(ValueError, match="^Too many pending project confirmations$"):
        prepare(domain, str(tmp_path), clients[64])
    # a client that holds one can always prepare again: its old ticket goes first
    renewed = prepare(domain, str(tmp_path), clients[0])["ticket"]
    assert tickets[0] not in intent._tickets and renewed in intent._tickets and len(intent._tickets) == 64


@pytest.mark.parametrize("who", [
    {"client_id": OTHER}, {"source_context": {"clientId": CLIENT}}, {"requester_app_id": "file_editor"},
])
def test_another_client_context_or_app_leaves_the_ticket_pending(tmp_path, app_env, domain, clock, browsers, who):
    ticket = prepare(domain, str(tmp_path))["ticket"]
    keywords = {"client_id": CLIENT, **who}
    for action in ("commit", "cancel"):
        with pytest.raises(ValueError, match=f"^{intent.NOT_YOURS}$"):
            domain.run(intent.handle_project_directory_intent({"action": action, "ticket": ticket}, **keywords))
    assert ticket in intent._tickets
    assert call(domain, {"action": "cancel", "ticket": ticket}) == {"ok": True, "cancelled": True}
    assert intent._tickets == {}


@pytest.mark.parametrize("params, message", [
    ({}, intent.NOT_YOURS), ({"action": "commit", "ticket": 5}, intent.NOT_YOURS),
    ({"action": "Commit", "ticket": "{ticket}"}, "Invalid project intent action"),
])
def test_unknown_actions_and_tickets(tmp_path, app_env, domain, clock, browsers, params, message):
    ticket = prepare(domain, str(tmp_path))["ticket"]
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(domain, {key: value.format(ticket=ticket) if isinstance(value, str) else value
                      for key, value in params.items()})
    assert ticket in intent._tickets


@pytest.mark.parametrize("elapsed, opens", [(119.999, True), (120.0, False)])
def test_the_120_second_edge(tmp_path, app_env, domain, clock, browsers, elapsed, opens):
    target = make_project(tmp_path, "picked", sidecar=False)
    ticket = prepare(domain, target)["ticket"]
    clock.now += elapsed
    if opens:
        assert call(domain, {"action": "commit", "ticket": ticket})["ok"] is True
    else:
        with pytest.raises(ValueError, match=f"^{intent.NOT_YOURS}$"):
            call(domain, {"action": "commit", "ticket": ticket})
        assert app_env.get_active_project() is None


def test_the_deadline_passing_during_the_open_stops_the_switch(tmp_path, app_env, domain, clock, browsers):
    target = make_project(tmp_path, "picked", sidecar=False)
    ticket = prepare(domain, target)["ticket"]
    start = clock.now
    # sweep, the commit's own check, then the check just before the switch
    clock.ticks = [start + 100, start + 119.5, start + 120.0]
    root = file_ops.get_project_root()
    with pytest.raises(ValueError, match="^Project confirmation expired$"):
        call(domain, {"action": "commit", "ticket": ticket})
    assert app_env.get_active_project() is None and file_ops.get_project_root() == root
    assert intent._tickets == {}


def test_before_switch_refuses_after_the_root_moved_or_the_generation_changed(tmp_path, app_env, domain, clock,
                                                                             browsers, bus):
    target = make_project(tmp_path, "picked", sidecar=False)
    elsewhere = make_project(tmp_path, "elsewhere", sidecar=False)
    ticket = intent._tickets[prepare(domain, target)["ticket"]]
    intent._validate(ticket)
    root = file_ops.get_project_root()
    file_ops.set_project_root(elsewhere)
    with pytest.raises(ValueError, match="^Project changed; confirm Open as Project again$"):
        intent._validate(ticket)
    file_ops.set_project_root(str(root))
    intent._validate(ticket)
    bus.next_project_generation(root)
    with pytest.raises(ValueError, match="^Project changed; confirm Open as Project again$"):
        intent._validate(ticket)


def test_a_replaced_directory_must_be_chosen_again(tmp_path, app_env, domain, clock, browsers):
    target = make_project(tmp_path, "picked", sidecar=False)
    ticket = prepare(domain, target)["ticket"]
    os.rename(target, str(tmp_path / "old"))
    os.mkdir(target)
    with pytest.raises(ValueError, match="^Project directory changed; select it again$"):
        call(domain, {"action": "commit", "ticket": ticket})
    assert intent._tickets == {}  # spent: the user picks the directory again
    ticket = prepare(domain, target)["ticket"]
    os.rmdir(target)
    with pytest.raises(FileNotFoundError):
        call(domain, {"action": "commit", "ticket": ticket})


def test_two_concurrent_commits_of_one_token_open_once(tmp_path, app_env, domain, clock, browsers):
    target = make_project(tmp_path, "picked", sidecar=False)
    ticket = prepare(domain, target)["ticket"]

    async def both():
        commit = {"action": "commit", "ticket": ticket}
        return await asyncio.gather(intent.handle_project_directory_intent(dict(commit), client_id=CLIENT),
                                    intent.handle_project_directory_intent(dict(commit), client_id=CLIENT),
                                    return_exceptions=True)

    first, second = domain.run(both())
    assert first["ok"] is True and first["path"] == target
    assert isinstance(second, ValueError) and str(second) == intent.NOT_YOURS
