"""The apps whose logic runs inside an app worker."""
