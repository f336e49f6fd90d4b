// The Startup Items page on a Linux home: XDG autostart entries of the user
// and of the system (under the daemon's own system root) and systemd user
// units behind a recorded systemctl (HV_TOOL_PATH). Checked: the page's
// words for this platform, a system unit locked, a system entry switched
// off through the user's own override file, a unit switched through
// systemctl, and the user's left-behind entry removed after a confirmation.
//
// Usage: startup_linux_page.mjs <daemon binary> <web app folder> <screenshot folder>
import { appendFileSync, chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { Daemon, freePort, loadBrowser, runPageTest, scratch, until } from './harness.mjs'

const browser = await loadBrowser('startup_linux_page.mjs <daemon binary> <web app folder> <screenshot folder>', { more: 1 })
const [shots] = browser.rest

const { root, home, system, cleanup } = scratch('halvora-startup-linux-')
const userAuto = join(home, '.config', 'autostart')
const sysAuto = join(system, 'etc', 'xdg', 'autostart')
const userUnits = join(home, '.config', 'systemd', 'user')
for (const d of [userAuto, sysAuto, userUnits]) mkdirSync(d, { recursive: true })
const entry = (dir, file, name, exec) => {
  const p = join(dir, file)
  writeFileSync(p, `[Desktop Entry]\nType=Application\nName=${name}\nExec=${exec}\n`)
  return p
}
entry(userAuto, 'notes-sync.desktop', 'Notes Sync', '/bin/sleep 600')
const gone = entry(userAuto, 'gone-helper.desktop', 'Gone Helper', '/opt/Gone/helper --tray')
const applet = entry(sysAuto, 'print-applet.desktop', 'Print Queue Applet', '/bin/true')
const unitFile = join(userUnits, 'syncthing.service')
writeFileSync(unitFile, '[Service]\nExecStart=/bin/sleep 600\n')

// A systemctl that answers for two units and records what it was asked.
const fake = join(root, 'systemctl-fake')
mkdirSync(fake)
writeFileSync(join(fake, 'units.list'), 'syncthing.service enabled enabled\npipewire.service enabled enabled\n')
const show = (unit, props) => writeFileSync(join(fake, `${unit}.show`), Object.entries({ Id: unit, ...props }).map(([k, v]) => `${k}=${v}`).join('\n') + '\n')
show('syncthing.service', { Description: 'Syncthing', FragmentPath: unitFile, ExecStart: '{ path=/bin/sleep ; argv[]=/bin/sleep 600 ; }', MainPID: '0', ActiveState: 'inactive', Restart: 'on-failure' })
show('pipewire.service', { Description: 'PipeWire Multimedia Service', FragmentPath: '/usr/lib/systemd/user/pipewire.service', ExecStart: '{ path=/bin/true ; argv[]=/bin/true ; }', MainPID: '0', ActiveState: 'inactive', Restart: 'on-failure' })
const systemctl = join(fake, 'systemctl')
writeFileSync(
  systemctl,
  `#!/bin/sh
d='${fake}'
echo "$*" >> "$d/calls.log"
[ "$1" = --user ] || exit 1
case "$2" in
  list-unit-files) cat "$d/units.list" ;;
  show) seen=; for a in "$@"; do
      if [ -n "$seen" ]; then cat "$d/$a.show"; echo; fi
      [ "$a" = -- ] && seen=1; done ;;
  enable|disable) unit=$(eval echo \\\${$#}); st=enabled; [ "$2" = disable ] && st=disabled
      sed -i "s/^$unit .*/$unit $st enabled/" "$d/units.list" ;;
  *) exit 1 ;;
esac
exit 0
`,
)
chmodSync(systemctl, 0o755)
appendFileSync(join(fake, 'calls.log'), '')

const port = await freePort()
const daemon = new Daemon(browser.daemonBin, root, port, { env: { HV_TOOL_PATH: `systemctl=${systemctl}`, HV_LAUNCHCTL_STATE: join(root, 'launchctl.json') } })

await runPageTest(`Linux startup items listed, switched and removed; screenshots in ${shots}`, { browser, daemon, cleanup }, async (t) => {
  await daemon.start()
  const { page } = await t.open()
  await page.emulateMedia({ reducedMotion: 'reduce' })
  await page.goto(`${daemon.url}/#startup`)
  await page.reload()
  const list = page.getByTestId('startup-list')
  const row = (label) => list.locator(`[data-label="${label}"]`)
  for (const label of ['notes-sync', 'gone-helper', 'print-applet', 'syncthing.service', 'pipewire.service']) await row(label).waitFor({ timeout: 30000 })

  // This platform's words and places.
  await page.getByText('Starts with your computer or runs in the background', { exact: true }).waitFor({ timeout: 10000 })
  await page.getByText(/^Autostart entries and systemd user units/).waitFor({ timeout: 10000 })
  await page.getByRole('button', { name: 'Open Autostart Folder…' }).waitFor({ timeout: 10000 })
  await row('syncthing.service').getByText('Kept running · For you · syncthing.service').waitFor({ timeout: 10000 })
  // The system's unit, on for every user, is locked.
  await row('pipewire.service').getByText('Locked').waitFor({ timeout: 10000 })
  if ((await row('pipewire.service').getByRole('switch').count()) !== 0) throw new Error('the system’s unit has a switch')
  await t.audit(page, shots, 'startup-linux', (p) => p.getByTestId('startup-list').waitFor({ timeout: 10000 }))

  // The system's entry off: the user's own override, the system's file untouched.
  await page.getByRole('switch', { name: 'Turn off Print Queue Applet (print-applet)' }).click()
  await page.getByRole('status').filter({ hasText: 'Print Queue Applet is turned off' }).waitFor({ timeout: 60000 })
  await row('print-applet').locator('[role="switch"][aria-checked="false"]').waitFor({ timeout: 10000 })
  const override = join(userAuto, 'print-applet.desktop')
  if (!existsSync(override) || !readFileSync(override, 'utf8').includes('Hidden=true')) throw new Error('no override with Hidden=true')
  if (readFileSync(applet, 'utf8').includes('Hidden')) throw new Error('the system’s entry was written')

  // The unit off through systemctl.
  await page.getByRole('switch', { name: 'Turn off Syncthing (syncthing.service)' }).click()
  await row('syncthing.service').locator('[role="switch"][aria-checked="false"]').waitFor({ timeout: 60000 })
  await until(() => readFileSync(join(fake, 'calls.log'), 'utf8').includes('--user disable --now -- syncthing.service'), 10000, 'systemctl was not asked to disable the unit')

  // The user's left-behind entry: the dialog names the program; the file goes.
  await row('gone-helper').getByRole('button', { name: 'Remove…' }).click()
  const dialog = page.getByRole('alertdialog', { name: 'Remove gone-helper?' })
  await dialog.getByText('The program it starts (/opt/Gone/helper) is no longer on this computer').waitFor({ timeout: 5000 })
  await dialog.getByRole('button', { name: 'Remove' }).click()
  await row('gone-helper').waitFor({ state: 'detached', timeout: 60000 })
  if (existsSync(gone)) throw new Error('the left-behind entry is still there')
})
