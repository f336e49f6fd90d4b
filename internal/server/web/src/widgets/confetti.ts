// A burst of confetti on a full-window canvas: 140 pieces thrown up from
// the middle, falling and fading out; the animation ends at 5 s.

const COLOURS = ['#f4c7a1', '#b8d8f8', '#c9b8f0', '#b5e3c8', '#f7dc9a', '#f2b8c6', '#ffffff']

interface Piece {
  x: number
  y: number
  vx: number
  vy: number
  w: number
  h: number
  angle: number
  spin: number
  sway: number
  phase: number
  colour: string
  life: number
}

const rand = (lo: number, hi: number) => lo + Math.random() * (hi - lo)

export function launchConfetti(canvas: HTMLCanvasElement): () => void {
  const ctx = canvas.getContext('2d')
  if (!ctx) return () => {}
  const r = window.devicePixelRatio || 1
  const resize = () => {
    canvas.width = window.innerWidth * r
    canvas.height = window.innerHeight * r
    canvas.style.width = `${window.innerWidth}px`
    canvas.style.height = `${window.innerHeight}px`
  }
  resize()
  window.addEventListener('resize', resize)

  const pieces: Piece[] = Array.from({ length: 140 }, () => {
    const dir = -Math.PI / 2 + rand(-0.8, 0.8)
    const speed = rand(6, 15) * r
    return {
      x: canvas.width / 2 + rand(-80, 80) * r,
      y: canvas.height * 0.38,
      vx: Math.cos(dir) * speed,
      vy: Math.sin(dir) * speed,
      w: rand(6, 12) * r,
      h: rand(3, 7) * r,
      angle: rand(0, Math.PI * 2),
      spin: rand(-0.1, 0.1),
      sway: rand(0.6, 1.8),
      phase: rand(0, Math.PI * 2),
      colour: COLOURS[Math.floor(Math.random() * COLOURS.length)],
      life: 1,
    }
  })

  const start = performance.now()
  let frame = 0
  const stop = () => {
    cancelAnimationFrame(frame)
    window.removeEventListener('resize', resize)
    ctx.clearRect(0, 0, canvas.width, canvas.height)
  }
  const tick = (now: number) => {
    const elapsed = now - start
    if (elapsed >= 5000) {
      stop()
      return
    }
    ctx.clearRect(0, 0, canvas.width, canvas.height)
    for (const p of pieces) {
      p.vy += 0.22 * r
      p.vx *= 0.97
      p.vy = Math.min(p.vy * 0.985, 3.2 * r)
      p.phase += 0.08
      p.x += p.vx + Math.sin(p.phase) * p.sway * r
      p.y += p.vy
      p.angle += p.spin
      if (elapsed > 2800) p.life -= 0.015
      ctx.save()
      ctx.globalAlpha = Math.max(0, p.life) * 0.95
      ctx.translate(p.x, p.y)
      ctx.rotate(p.angle)
      ctx.scale(1, Math.abs(Math.cos(p.phase)) * 0.8 + 0.2)
      ctx.fillStyle = p.colour
      ctx.beginPath()
      ctx.roundRect(-p.w / 2, -p.h / 2, p.w, p.h, 1.5 * r)
      ctx.fill()
      ctx.restore()
    }
    frame = requestAnimationFrame(tick)
  }
  frame = requestAnimationFrame(tick)
  return stop
}
