import { describe, expect, it } from 'vitest'
import { externalUrl } from './links.ts'

describe('externalUrl', () => {
  it.each([
    ['https://accounts.google.com/o/oauth2/auth?x=1', 'https://accounts.google.com/o/oauth2/auth?x=1'],
    ['http://127.0.0.1:9000/auth', 'http://127.0.0.1:9000/auth'],
    ['http://localhost:9000/auth', 'http://localhost:9000/auth'],
    ['http://[::1]:9000/auth', 'http://[::1]:9000/auth'],
    ['http://accounts.google.com/auth', null],
    ['http://127.0.0.1.evil.example/auth', null],
    ['javascript:alert(1)', null],
    ['JaVaScRiPt:alert(1)', null],
    ['data:text/html,<b>x</b>', null],
    ['file:///etc/passwd', null],
    ['//evil.example/x', null],
    ['/relative/path', null],
    ['', null],
    ['   ', null],
    [42, null],
    [undefined, null],
  ])('%s gives %s', (raw, want) => {
    expect(externalUrl(raw)).toBe(want)
  })
})
