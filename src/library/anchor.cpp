// The native build needs one source of its own for the plug-in library; the code is in the core.
