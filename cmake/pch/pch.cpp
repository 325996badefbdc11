// Only here to give the precompiled headers a target to be built by.
