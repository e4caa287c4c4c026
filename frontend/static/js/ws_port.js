// The origin's own address for WebSocket and socket.io connections: the server serves both on the
// port the page came from.
window.ZOV_WS_ORIGIN = (location.protocol === "https:" ? "wss://" : "ws://") + location.host;
