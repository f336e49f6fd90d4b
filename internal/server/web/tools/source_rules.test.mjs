import { describe, expect, it } from 'vitest'
import { offences } from './source_rules.mjs'

describe('source rules', () => {
  it.each([
    ['a.ts', 'let x: any = 1', 1],
    ['a.ts', 'function f(a: Array<any>) {}', 1],
    ['a.ts', 'const y = z as any', 1],
    ['a.tsx', 'const e = <div dangerouslySetInnerHTML={{ __html: t }} />', 1],
    ['a.ts', "createElement('div', { dangerouslySetInnerHTML: { __html: t } })", 1],
    ['a.ts', "props['dangerouslySetInnerHTML'] = v", 1],
    ['a.ts', "const company = 'any'; let x: unknown = 1 // any", 0],
    ['a.tsx', 'const e = <div title="dangerouslySetInnerHTML" />', 0],
  ])('%s: %s gives %i offences', (file, text, count) => {
    expect(offences(file, text)).toHaveLength(count)
  })
})
