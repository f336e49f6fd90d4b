import { describe, expect, it } from 'vitest'
import { silenceLimit } from './event_stream.ts'
import { splitFrames } from './sse_frames.ts'

describe('splitFrames', () => {
  it.each([
    ['the greeting', 'data: {"type":"connected"}\n\n', ['{"type":"connected"}'], ''],
    ['a heartbeat carries no message', ': ping\n\n', [], ''],
    ['a heartbeat between two events', 'data: a\n\n: ping\n\ndata: b\n\n', ['a', 'b'], ''],
    ['half a frame waits', 'data: a\n\ndata: {"ty', ['a'], 'data: {"ty'],
    ['a frame whose blank line is still to come', 'data: a\n', [], 'data: a\n'],
    ['several data lines join', 'data: one\ndata:two\n\n', ['one\ntwo'], ''],
    ['CRLF line ends', 'data: a\r\n\r\ndata: b\r\n', ['a'], 'data: b\n'],
    ['a CR cut from its LF waits', 'data: a\r', [], 'data: a\r'],
    ['other fields carry no message', 'event: x\nid: 3\nretry: 10\n\n', [], ''],
  ])('%s', (_, text, frames, rest) => {
    expect(splitFrames(text)).toEqual({ frames, rest })
  })

  it('gives the same frames however the text is cut', () => {
    const text = 'data: {"type":"a"}\n\n: ping\n\ndata: {"type":"b"}\r\n\r\n'
    for (let cut = 0; cut <= text.length; cut++) {
      const first = splitFrames(text.slice(0, cut))
      const second = splitFrames(first.rest + text.slice(cut))
      expect([...first.frames, ...second.frames]).toEqual(['{"type":"a"}', '{"type":"b"}'])
    }
  })
})

describe('silenceLimit', () => {
  it.each([
    ['1000', 3000],
    [null, 30000],
    ['', 30000],
    ['0', 30000],
    ['-5', 30000],
    ['soon', 30000],
  ])('a heartbeat header of %j allows %d ms of silence', (header, ms) => {
    expect(silenceLimit(header)).toBe(ms)
  })
})
