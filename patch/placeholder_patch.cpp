// Placeholder until the subsystem's sources land; delete when adding the first real file.
