"""The explorer's file, job and review services."""
