// What moving files to the cloud gives the disk back. When the cloud keeps
// its copies on this very disk, the daemon says why in its status
// (auto_moves_off, "the simulated cloud is on this disk; moving files there
// frees nothing") and counts nothing as freed; the pages say the same
// rather than a figure of their own.

// The daemon's reason as a sentence of its own, or '' when a move frees room.
export const nothingFreed = (why: string | null | undefined): string =>
  why ? `${why.charAt(0).toUpperCase()}${why.slice(1)}.` : ''
