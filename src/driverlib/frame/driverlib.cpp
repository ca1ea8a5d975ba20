// Anchor of the driver library; the library's code lives beside it.
