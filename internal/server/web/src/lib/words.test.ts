import { describe, expect, it } from 'vitest'
import { baseName, nameList, plural } from './words.ts'

describe('counted words and name lists', () => {
  it.each([
    [0, 'folders'],
    [1, 'folder'],
    [2, 'folders'],
  ])('%s gives the noun %s', (n, noun) => {
    expect(plural(n, 'folder')).toBe(`${n} ${noun}`)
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
