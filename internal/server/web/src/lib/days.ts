// Local calendar days written "2006-01-02", as the daemon writes them.

export function localDay(d: Date): string {
  const two = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`
}

// The last n local days, oldest first, ending with today. Stepping by
// calendar date (not by 24 hours) keeps a daylight-saving day from
// repeating or vanishing.
export function lastDays(n: number, today: Date = new Date()): string[] {
  const days: string[] = []
  for (let i = n - 1; i >= 0; i--) {
    days.push(localDay(new Date(today.getFullYear(), today.getMonth(), today.getDate() - i, 12)))
  }
  return days
}
