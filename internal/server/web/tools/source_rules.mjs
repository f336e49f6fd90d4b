// Refuses two things the compiler lets through: an explicit `any` (the JSON
// boundary is `unknown` and narrowing) and `dangerouslySetInnerHTML` (daemon
// text is rendered only as React text). Run by `npm run typecheck`; prints
// each offence as file:line:column and exits 1 when there is one.
import { readdirSync, readFileSync } from 'node:fs'
import { join, relative } from 'node:path'
import ts from 'typescript'

const root = new URL('..', import.meta.url).pathname
const dirs = process.argv.slice(2).length ? process.argv.slice(2) : [join(root, 'src')]

function* sources(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name)
    if (entry.isDirectory()) yield* sources(path)
    else if (/\.(ts|tsx|mts)$/.test(entry.name) && !entry.name.endsWith('.d.ts')) yield path
  }
}

export function offences(fileName, text) {
  const kind = fileName.endsWith('x') ? ts.ScriptKind.TSX : ts.ScriptKind.TS
  const file = ts.createSourceFile(fileName, text, ts.ScriptTarget.Latest, true, kind)
  const found = []
  const report = (node, what) => {
    const { line, character } = file.getLineAndCharacterOfPosition(node.getStart(file))
    found.push(`${fileName}:${line + 1}:${character + 1}: ${what}`)
  }
  const visit = (node) => {
    if (node.kind === ts.SyntaxKind.AnyKeyword) report(node, 'explicit `any`: use `unknown` and narrow')
    const name =
      ts.isJsxAttribute(node) || ts.isPropertyAssignment(node) || ts.isShorthandPropertyAssignment(node)
        ? node.name.getText(file)
        : ts.isStringLiteral(node) && ts.isElementAccessExpression(node.parent)
          ? node.text
          : ''
    if (name.replace(/['"]/g, '') === 'dangerouslySetInnerHTML')
      report(node, '`dangerouslySetInnerHTML`: render text as React text')
    ts.forEachChild(node, visit)
  }
  visit(file)
  return found
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const all = []
  for (const dir of dirs)
    for (const path of sources(dir)) all.push(...offences(relative(root, path), readFileSync(path, 'utf8')))
  for (const line of all) console.error(line)
  process.exit(all.length ? 1 : 0)
}
