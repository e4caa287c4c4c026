"""The extension manager's requests over the stand-in code-server: uploads in pieces handed to the
installation with its checks, switches, configuration, uninstall, and the announcement to every
UI window after each change."""

import asyncio
import base64
import json
import os

import pytest

from app.apps.code_zov.code_server_identity import PINNED_CODE_SERVER_VERSION, versioned_code_server_root
from app.apps.code_zov.host import extensions_backend as backend
from app.apps.code_zov.ui_ipc import notifications
from app.tests.extensions.support import grammar_files, grammar_manifest, write_vsix


@pytest.fixture
def announced(monkeypatch):
    sent = []

    async def emit(method, params, **kwargs):
        sent.append((method, params, kwargs))

    monkeypatch.setattr(notifications, "emit_ui_ipc_rpc_notification", emit)
    yield sent
    for upload_id in list(backend._uploads):
        backend._discard(upload_id)


def run(coroutine):
    return asyncio.run(coroutine)


async def upload(data: bytes, name: str, piece: int = 5) -> str:
    began = await backend.handle_extension_upload_begin({"name": name, "size": len(data)}, source_name="w1")
    upload_id = began["uploadId"]
    for offset in range(0, len(data), piece):
        chunk = base64.b64encode(data[offset:offset + piece]).decode()
        await backend.handle_extension_upload_chunk({"uploadId": upload_id, "offset": offset, "data": chunk},
                                                    source_name="w1")
    return upload_id


def theme_package(tmp_path):
    manifest = grammar_manifest("tomlish", "toml", publisher="Tester", scope="source.toml")
    manifest["contributes"]["themes"] = [{"label": "Tester Dark", "uiTheme": "vs-dark", "path": "./t.json"}]
    files = {**grammar_files("toml"), "t.json": json.dumps({"colors": {"editor.background": "#101010"}})}
    return write_vsix(tmp_path / "made" / "tomlish.vsix", manifest, files).read_bytes()


def test_an_uploaded_package_is_installed_listed_and_its_temporary_folder_removed(layout, tmp_path, announced):
    async def scenario():
        upload_id = await upload(theme_package(tmp_path), "tomlish.vsix", piece=97)
        folder = backend._uploads[upload_id].folder
        result = await backend.handle_extension_install({"uploadId": upload_id}, source_name="w1")
        listing = await backend.handle_extensions_list({}, source_name="w1")
        return folder, result, listing

    folder, result, listing = run(scenario())
    assert result["ok"] is True and result["extension"]["id"] == "Tester.tomlish"
    assert not os.path.exists(folder) and backend._uploads == {}
    ids = [item["id"] for item in listing["data"]["extensions"]]
    assert ids == ["Tester.tomlish"] and "toml" in listing["data"]["languageSlots"]
    assert listing["data"]["codeServerInstalled"] is True
    layout.launcher.unlink()
    absent = run(backend.handle_extensions_list({}, source_name="w1"))["data"]
    assert absent["codeServerInstalled"] is False
    assert absent["codeServerVersion"] == PINNED_CODE_SERVER_VERSION
    assert absent["codeServerRoot"] == str(versioned_code_server_root())
    assert [(method, params["reason"]) for method, params, _ in announced] == [("ui.extensions.changed", "install")]
    # the command line saw the user's file name inside the private folder
    assert os.path.basename(layout.calls()[0][1]) == "tomlish.vsix"


@pytest.mark.parametrize("name, data, message", [
    ("broken.vsix", b"this is not a zip archive", "Not a valid .vsix package: broken.vsix"),
    ("package.zip", b"PK whatever", "Not a .vsix file: package.zip"),
])
def test_a_package_the_installation_refuses_answers_its_sentence_naming_the_file(layout, announced, name, data,
                                                                                 message):
    async def scenario():
        upload_id = await upload(data, name)
        folder = backend._uploads[upload_id].folder
        with pytest.raises(RuntimeError) as refused:
            await backend.handle_extension_install({"uploadId": upload_id}, source_name="w1")
        return folder, str(refused.value)

    folder, text = run(scenario())
    assert text == message and not os.path.exists(folder)
    assert layout.calls() == [] and announced == []


def test_a_missing_dependency_and_a_failed_install_answer_the_back_ends_sentences(layout, tmp_path, announced,
                                                                                 monkeypatch):
    needy = write_vsix(tmp_path / "needy.vsix", {"name": "needy", "publisher": "P", "version": "1.0.0",
                                                  "extensionDependencies": ["Other.base"]}).read_bytes()
    plain = write_vsix(tmp_path / "plain.vsix", {"name": "plain", "publisher": "P", "version": "1.0.0"}).read_bytes()

    async def install(data, name):
        upload_id = await upload(data, name)
        with pytest.raises(RuntimeError) as refused:
            await backend.handle_extension_install({"uploadId": upload_id}, source_name="w1")
        return str(refused.value)

    assert run(install(needy, "needy.vsix")) == "Extensions this package needs are not installed: Other.base"
    monkeypatch.setenv("ZOV_FAKE_EXTENSIONS", "fail-stdout")
    assert run(install(plain, "plain.vsix")) == "code-server install failed (rc=1): cannot install: stdout only"


@pytest.mark.parametrize("params, message", [
    ({"name": "../x.vsix", "size": 3}, "Not a file name: ../x.vsix"),
    ({"name": "x.vsix", "size": 0}, "size must be a positive number of bytes"),
    ({"name": "x.vsix", "size": backend.MAX_UPLOAD_BYTES + 1}, "The package is larger than 256 MiB."),
    ({"size": 3}, "name is required"),
])
def test_an_upload_that_cannot_begin_says_why(layout, announced, params, message):
    with pytest.raises(ValueError, match=message.replace(".", r"\.")):
        run(backend.handle_extension_upload_begin(params, source_name="w1"))
    assert backend._uploads == {}


def test_pieces_out_of_order_or_beyond_the_size_are_refused_and_an_unknown_upload_is_named(layout, announced):
    async def scenario():
        began = await backend.handle_extension_upload_begin({"name": "a.vsix", "size": 4}, source_name="w1")
        upload_id = began["uploadId"]
        piece = base64.b64encode(b"ab").decode()
        errors = []
        for params in ({"offset": 2, "data": piece}, {"offset": 0, "data": "***"},
                       {"offset": 0, "data": base64.b64encode(b"abcde").decode()}):
            try:
                await backend.handle_extension_upload_chunk({"uploadId": upload_id, **params}, source_name="w1")
            except ValueError as error:
                errors.append(str(error))
        try:
            await backend.handle_extension_install({"uploadId": upload_id}, source_name="w1")
        except ValueError as error:
            errors.append(str(error))
        return errors

    assert run(scenario()) == ["The upload expected the piece at byte 0.", "data is not base64 text",
                               "The upload is longer than the size it announced.",
                               "The upload is unknown or has expired; choose the file again."]


def test_toggle_configure_slot_and_uninstall_change_the_registry_and_are_announced(layout, tmp_path, announced):
    manifest = grammar_manifest("conf", "conf", publisher="P")
    manifest["contributes"]["configuration"] = {"properties": {"conf.level": {"type": "number"}}}
    layout.user("P.conf", manifest=manifest, files=grammar_files("conf"))

    async def scenario():
        await backend.handle_extensions_list({}, source_name="w1")
        from app.apps.code_zov import extension_registry
        await asyncio.to_thread(extension_registry.ensure_registry_and_gate)
        await backend.handle_extension_toggle({"id": "P.conf", "active": False}, source_name="w1")
        off = (await backend.handle_extensions_list({}, source_name="w1"))["data"]["extensions"][0]["active"]
        await backend.handle_extension_configure({"id": "P.conf", "values": {"conf.level": 3, "other": 1}},
                                                 source_name="w1")
        detail = (await backend.handle_extension_detail({"id": "P.conf"}, source_name="w1"))["data"]
        await backend.handle_language_slot_toggle({"language": "conf", "active": False}, source_name="w1")
        slots = (await backend.handle_extensions_list({}, source_name="w1"))["data"]["languageSlots"]
        gone = await backend.handle_extension_uninstall({"id": "P.conf"}, source_name="w1")
        with pytest.raises(ValueError, match="Extension not found: P.conf"):
            await backend.handle_extension_detail({"id": "P.conf"}, source_name="w1")
        return off, detail, slots, gone

    off, detail, slots, gone = run(scenario())
    assert off is False
    assert detail["configurationValues"] == {"conf.level": 3} and "conf.level" in detail["configurationSchema"]
    assert slots["conf"]["active"] is False
    assert gone["ok"] is True and gone["uninstalled_id"] == "P.conf"
    assert [params["reason"] for _, params, _ in announced] == ["toggle", "configuration", "language_slot",
                                                                "uninstall"]


def test_switches_of_unknown_ids_answer_the_registrys_sentences(layout, announced):
    with pytest.raises(ValueError, match="Extension not found: No.such"):
        run(backend.handle_extension_toggle({"id": "No.such", "active": True}, source_name="w1"))
    with pytest.raises(ValueError, match="Language slot not found: nope"):
        run(backend.handle_language_slot_toggle({"language": "nope", "active": True}, source_name="w1"))
    with pytest.raises(ValueError, match="active must be true or false"):
        run(backend.handle_extension_toggle({"id": "No.such", "active": "yes"}, source_name="w1"))
    assert announced == []
