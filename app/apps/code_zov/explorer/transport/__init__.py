"""The explorer's socket.io transport."""
