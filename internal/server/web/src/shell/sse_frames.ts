// The event stream's text cut into frames, as the browser's own reader
// cuts it: a frame ends at a blank line; its "data:" lines, joined by line
// breaks, are its message; comment lines (the heartbeat) and other fields
// carry none. What follows the last blank line waits for the next chunk.
export function splitFrames(text: string): { frames: string[]; rest: string } {
  const frames: string[] = []
  // A CR at the very end may be the first half of a CRLF.
  const held = text.endsWith('\r') ? '\r' : ''
  if (held) text = text.slice(0, -1)
  const blocks = text.replace(/\r\n?/g, '\n').split('\n\n')
  const rest = (blocks.pop() ?? '') + held
  for (const block of blocks) {
    const data: string[] = []
    for (const line of block.split('\n')) {
      if (line === 'data') data.push('')
      else if (line.startsWith('data:')) data.push(line.slice(line.startsWith('data: ') ? 6 : 5))
    }
    if (data.length > 0) frames.push(data.join('\n'))
  }
  return { frames, rest }
}
