// Only here to carry the precompiled headers the test executables share.
