# The companion's native helpers (csrc/kit), built with the package.
