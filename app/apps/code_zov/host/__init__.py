"""Back ends of the requests that hosts and other apps make of the code app."""
