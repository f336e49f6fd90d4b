// The celebration chime and its switch, kept in local storage "hv-sound".

const KEY = 'hv-sound'

export function soundEnabled(): boolean {
  try {
    return localStorage.getItem(KEY) !== 'off'
  } catch {
    return true
  }
}

export function setSound(on: boolean): void {
  try {
    localStorage.setItem(KEY, on ? 'on' : 'off')
  } catch {
    // Private windows may refuse storage; the switch then lasts the session.
  }
}

// Two soft sine notes a fifth-and-more apart. Nothing is created while the
// sound is off, so a muted app never opens an audio context.
export function playChime(): void {
  if (!soundEnabled()) return
  try {
    const ctx = new AudioContext()
    const master = ctx.createGain()
    master.gain.value = 0.07
    master.connect(ctx.destination)
    const note = (freq: number, at: number) => {
      const t = ctx.currentTime + at
      const osc = ctx.createOscillator()
      const gain = ctx.createGain()
      osc.type = 'sine'
      osc.frequency.value = freq
      gain.gain.setValueAtTime(0, t)
      gain.gain.linearRampToValueAtTime(1, t + 0.012)
      gain.gain.exponentialRampToValueAtTime(0.0001, t + 1.1)
      osc.connect(gain).connect(master)
      osc.start(t)
      osc.stop(t + 1.2)
    }
    note(880, 0)
    note(1318.5, 0.11)
    setTimeout(() => void ctx.close().catch(() => {}), 1600)
  } catch {
    // No audio here: a celebration without a chime is still a celebration.
  }
}
