// Nothing: the load figure of a shared library with no content of its own.
