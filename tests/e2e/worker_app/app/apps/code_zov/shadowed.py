VALUE = "source"
