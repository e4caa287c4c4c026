"""The python3-socketio client the tests use, made to keep the server's order.

The packaged client hands every Engine.IO message to a new thread, so two events (or a binary
event and its attachments) can be handled in the other order than they arrived. Here messages are
decoded in arrival order on the client's read loop, and events and acknowledgements run in that
order on one thread of the client's own, so an acknowledgement also tells that every event sent
before it was handled. An event handler must therefore not wait for an acknowledgement. The client also refuses polling payloads of more than 16 packets, which a busy server
sends; the limit is raised."""

import queue
import threading

import engineio
import engineio.packet
import engineio.payload
import socketio
import socketio.packet

import client_token

engineio.payload.Payload.max_decode_packets = 100_000
# A process of its own that a test started connects with the test run's token too.
client_token.install()


class _InOrderEngineIO(engineio.Client):
    def _trigger_event(self, event, *args, run_async=False):
        return super()._trigger_event(event, *args, run_async=False)

    def disconnect(self, abort=False):
        # The packaged write loop ends as soon as the state leaves "connected": packets queued just
        # before (the namespace disconnects, the close) are dropped if it is still waiting for an
        # earlier POST, and the server sees the client go only at its ping timeout. Over polling the
        # loop first sends them and ends; a None taken alone ends it, one taken in a batch does not.
        if (self.state == "connected" and self.current_transport == "polling"
                and threading.current_thread() not in (self.read_loop_task, self.write_loop_task)):
            self._send_packet(engineio.packet.Packet(engineio.packet.CLOSE))
            self.queue.put(None)
            self.queue.put(None)
            self.write_loop_task.join(timeout=self.request_timeout)
        super().disconnect(abort)


# auth=NO_AUTH: the namespace connects carry no auth at all (python3-socketio sends {} for None).
NO_AUTH = object()


class OrderedClient(socketio.Client):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._events = queue.SimpleQueue()
        self._event_thread = None

    def _engineio_client_class(self):
        return _InOrderEngineIO

    def connect(self, *args, wait=True, wait_timeout=1, **kwargs):
        if self._event_thread is None or not self._event_thread.is_alive():
            self._event_thread = threading.Thread(target=self._run_events, name="sio-events", daemon=True)
            self._event_thread.start()
        self._refused = False
        super().connect(*args, wait=False, **kwargs)
        if not wait:
            return
        # The packaged wait, except that a namespace's refusal ends it: there the packaged client waits
        # out its whole timeout for the namespaces that will not connect.
        while set(self.namespaces) != set(self.connection_namespaces) and not self._refused:
            if not self._connect_event.wait(timeout=wait_timeout):
                break
            self._connect_event.clear()
        if set(self.namespaces) != set(self.connection_namespaces):
            self.disconnect()
            raise socketio.exceptions.ConnectionError("One or more namespaces failed to connect")

    def _handle_error(self, namespace, data):  # a namespace's refusal
        self._refused = True
        super()._handle_error(namespace, data)

    def call(self, *args, **kwargs):
        if threading.current_thread() is self._event_thread:
            raise RuntimeError("an event handler cannot wait for an acknowledgement: it is handled after it")
        return super().call(*args, **kwargs)

    def _handle_eio_connect(self):
        if self.connection_auth is not NO_AUTH:
            return super()._handle_eio_connect()
        self.sid = self.eio.sid
        for namespace in self.connection_namespaces:
            self._send_packet(self.packet_class(socketio.packet.CONNECT, namespace=namespace))

    def _handle_event(self, namespace, id, data):
        self._events.put((super()._handle_event, namespace, id, data))

    def _handle_ack(self, namespace, id, data):
        self._events.put((super()._handle_ack, namespace, id, data))

    def _handle_eio_disconnect(self):
        super()._handle_eio_disconnect()
        self._events.put(None)  # the events that came before still run, then the thread ends

    def _run_events(self):
        while (item := self._events.get()) is not None:
            handle, *packet = item
            try:
                handle(*packet)
            except Exception:
                self.logger.exception("event handler error")
