// Anchor of the platform library; the library's code lives beside it.
