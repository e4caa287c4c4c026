"""The documents every window of a project edits together: their store and their socket.io namespace."""
