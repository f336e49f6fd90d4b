// Text colours against what lies under them, read from the style sheets
// themselves: a change of a token or a card's gradient that leaves text
// under 4.5:1 fails here rather than in a user's eyes.
import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'

const read = (name) => readFileSync(new URL(`../src/${name}`, import.meta.url), 'utf8')
const tokensCss = read('styles/tokens.css')
const rulesCss = read('styles/rules.css')
const buttonSource = read('ui/Button.tsx')

function parse(hex) {
  const h = hex.replace('#', '')
  const full = h.length <= 4 ? [...h].map((c) => c + c).join('') : h
  const n = (i) => parseInt(full.slice(i, i + 2), 16)
  return [n(0), n(2), n(4), full.length === 8 ? n(6) / 255 : 1]
}
const over = (top, under) => {
  const t = parse(top)
  return [0, 1, 2].map((i) => t[i] * t[3] + under[i] * (1 - t[3])).concat(1)
}
function luminance([r, g, b]) {
  const ch = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)
  return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b)
}
function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x)
  return (hi + 0.05) / (lo + 0.05)
}

// The custom properties of one block of tokens.css.
function tokens(block) {
  const css = tokensCss
  const start = css.indexOf(`${block} {`)
  const body = css.slice(start, css.indexOf('}', start))
  return Object.fromEntries([...body.matchAll(/--([\w-]+):\s*(#[0-9a-fA-F]+);/g)].map((m) => [m[1], m[2]]))
}

describe('pills and badges on their tinted grounds', () => {
  const themes = { light: tokens(':root'), dark: { ...tokens(':root'), ...tokens('.dark') } }
  const cases = Object.entries(themes).flatMap(([theme, t]) =>
    (['cloud', 'accent'] ).flatMap((tone) =>
      (['canvas', 'surface', 'surface-solid'] ).map((ground) => [theme, tone, ground, t] ),
    ),
  )
  it.each(cases)('%s: %s text on its soft tint over %s reads at 4.5:1 or more', (_theme, tone, ground, t) => {
    const under = over(t[`${tone}-soft`], parse(t[ground]))
    expect(contrast(parse(t[tone]), under)).toBeGreaterThanOrEqual(4.5)
  })
})

describe('white text on the hero buttons', () => {
  // Each card's four gradient colours, with the pointer's glow over the
  // lightest of them: the lightest point the button can sit on.
  const rules = rulesCss
  const palettes = [...rules.matchAll(/\.volume-card(?:\[data-health="(\w+)"\])?\s*\{([^}]*)\}/g)]
    .map((m) => ({ name: m[1] ?? 'default', colours: [...m[2].matchAll(/--m\d:\s*(#[0-9a-fA-F]{6})/g)].map((c) => c[1]) }))
    .filter((p) => p.colours.length === 4)
  const glow = rules.match(/radial-gradient\(circle at var\(--mx\) var\(--my\), (#[0-9a-fA-F]{8})/)?.[1]
  const button = buttonSource.match(/hero: 'bg-black\/(\d+) text-white/)

  it('finds what it checks', () => {
    expect(palettes.length).toBeGreaterThanOrEqual(8)
    expect(glow).toBeDefined()
    expect(button).not.toBeNull()
  })
  it.each(palettes.map((p) => [p.name, p.colours] ))('%s card', (_name, colours) => {
    const shade = `#000000${Math.round((Number(button?.[1]) / 100) * 255).toString(16).padStart(2, '0')}`
    for (const c of colours) {
      const ground = over(shade, over(glow ?? '#0000', parse(c)))
      expect(contrast([255, 255, 255, 1], ground)).toBeGreaterThanOrEqual(4.5)
    }
  })
})
