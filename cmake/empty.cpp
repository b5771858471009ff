// The plug-in is made of the subsystem libraries alone.
