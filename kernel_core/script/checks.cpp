// Self-checks placeholder (filled in below).
