import { describe, expect, it } from 'vitest'
import { parseEvent } from './events.ts'

describe('parseEvent', () => {
  it.each([
    ['not json', null],
    ['[1,2]', null],
    ['null', null],
    ['"text"', null],
    ['{"message":"no type"}', null],
    ['{"type":7}', null],
    ['{"type":"connected","message":"Live stream connected"}', { type: 'connected', message: 'Live stream connected' }],
    ['{"type":"evict","path":"/a","progress":100}', { type: 'evict', path: '/a', progress: 100 }],
  ])('%s gives %j', (text, event) => {
    expect(parseEvent(text)).toEqual(event)
  })
})
