import { describe, expect, it } from 'vitest'
import { baseName, leftOut, nameList, plural } from './words.ts'

describe('counted words and name lists', () => {
  it.each([
    [0, 'folders'],
    [1, 'folder'],
    [2, 'folders'],
  ])('%s gives the noun %s', (n, noun) => {
    expect(plural(n, 'folder')).toBe(`${n} ${noun}`)
  })

  it.each([
    [0, 0, ''],
    [1, 0, '1 folder could not be read'],
    [3, 0, '3 folders could not be read'],
    [0, 1, '1 other file system was not entered'],
    [2, 2, '2 folders could not be read · 2 other file systems were not entered'],
  ])('%s unreadable folders and %s mounts left out read "%s"', (folders, mounts, text) => {
    expect(leftOut(folders, mounts)).toBe(text)
  })

  it.each([
    [[], ''],
    [['a'], 'a'],
    [['a', 'b', 'c', 'd'], 'a, b, c, d'],
    [['a', 'b', 'c', 'd', 'e'], 'a, b, c, d and 1 more'],
    [['a', 'b', 'c', 'd', 'e', 'f', 'g'], 'a, b, c, d and 3 more'],
  ])('%j is listed as "%s"', (names, text) => {
    expect(nameList(names)).toBe(text)
  })

  it.each([
    ['/Users/me/Code/site', 'site'],
    ['/Users/me/Code/site/', 'site'],
    ['Slack.app', 'Slack.app'],
  ])('%s ends in %s', (path, name) => {
    expect(baseName(path)).toBe(name)
  })
})
