// Light, dark or following the system; stored under "hv-theme", which the
// page's first script and the desktop app read too.
import { useEffect, useState } from 'react'

export type Theme = 'light' | 'dark' | 'system'

function savedTheme(): Theme {
  try {
    const t = localStorage.getItem('hv-theme')
    return t === 'light' || t === 'dark' ? t : 'system'
  } catch {
    return 'system'
  }
}

export function useTheme(): [Theme, (t: Theme) => void] {
  const [theme, setTheme] = useState<Theme>(savedTheme)
  useEffect(() => {
    try {
      localStorage.setItem('hv-theme', theme)
    } catch {
      // Storage refused: the choice lasts until the page closes.
    }
    const query = matchMedia('(prefers-color-scheme: dark)')
    const apply = () => document.documentElement.classList.toggle('dark', theme === 'dark' || (theme === 'system' && query.matches))
    apply()
    if (theme !== 'system') return
    query.addEventListener('change', apply)
    return () => query.removeEventListener('change', apply)
  }, [theme])
  return [theme, setTheme]
}
