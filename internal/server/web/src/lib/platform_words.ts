// The words that name the platform, from the daemon's status ("platform"):
// the disk's name, the computer ("your Mac", "this computer"), its file
// manager ("Show in Finder", "Show in file manager") and the watched home
// folders. Pages read them through useWords(); the shell provides the
// daemon's answer, and until it arrives the neutral words stand.
import { createContext, useContext } from 'react'
import type { PlatformWords } from '../api/index.ts'

export const NEUTRAL_WORDS: PlatformWords = {
  disk: 'This computer',
  computer: 'computer',
  file_manager: 'file manager',
  home_folders: 'Home folders',
  system: '',
}

// The Mac's own, for tests that check both tables.
export const MAC_WORDS: PlatformWords = {
  disk: 'Macintosh HD',
  computer: 'Mac',
  file_manager: 'Finder',
  home_folders: 'Mac folders',
  system: 'macOS',
}

export const WordsContext = createContext<PlatformWords>(NEUTRAL_WORDS)

export const useWords = (): PlatformWords => useContext(WordsContext)

// The daemon's words, or the neutral ones while the status is not in.
export const wordsOf = (status: { platform?: PlatformWords } | null | undefined): PlatformWords =>
  status?.platform ?? NEUTRAL_WORDS

// Whether the words are the Mac's: rows and tabs for what only a Mac has
// (Xcode, Spotlight, iCloud) are left out elsewhere.
export const onMac = (w: PlatformWords): boolean => w.computer === MAC_WORDS.computer

// "your Mac", "your computer".
export const yours = (w: PlatformWords): string => `your ${w.computer}`
// "this Mac", "this computer".
export const thisOne = (w: PlatformWords): string => `this ${w.computer}`
// "Show in Finder", "Show in file manager".
export const showIn = (w: PlatformWords): string => `Show in ${w.file_manager}`
// "in Finder", "in your file manager": a name needs no article, a kind does.
export const inFileManager = (w: PlatformWords): string =>
  w.file_manager === MAC_WORDS.file_manager ? `in ${w.file_manager}` : `in your ${w.file_manager}`
// The first letter up: "Your Mac", "Home folders".
export const capital = (s: string): string => s.charAt(0).toUpperCase() + s.slice(1)

// The window's title: the operating system named once the daemon said which.
export const pageTitle = (w: PlatformWords): string =>
  w.system ? `Halvora — Unified Cloud Storage for ${w.system}` : 'Halvora — Unified Cloud Storage'
