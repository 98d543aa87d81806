// Placeholder until the helpers are written.
