import { useId } from 'react'
import { medalLabel, MILESTONES } from './milestones.ts'

export function Medal({ index, earned, size = 56, progress = 0 }: { index: number; earned: boolean; size?: number; progress?: number }) {
  const id = useId()
  const label = medalLabel(index)
  const [light, middle, dark] = MILESTONES[index].colours
  const long = label.length > 4
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 56 56"
      role="img"
      aria-label={`${label} milestone ${earned ? 'earned' : 'not yet earned'}`}
    >
      <title>{earned ? `${label} · earned` : label}</title>
      {earned ? (
        <>
          <defs>
            <linearGradient id={`${id}rim`} x1="0" y1="1" x2="1" y2="0">
              <stop offset="0" stopColor={dark} />
              <stop offset="1" stopColor={light} />
            </linearGradient>
            <linearGradient id={`${id}face`} x1="0" y1="0" x2="1" y2="1">
              <stop offset="0" stopColor={light} />
              <stop offset="0.55" stopColor={middle} />
              <stop offset="1" stopColor={dark} />
            </linearGradient>
          </defs>
          <circle cx={28} cy={29} r={25} fill="#000" fillOpacity={0.12} />
          <circle cx={28} cy={28} r={25} fill={`url(#${id}rim)`} />
          <circle cx={28} cy={28} r={20.5} fill={`url(#${id}face)`} />
          <path d="M14 22 A16 16 0 0 1 36 13" fill="none" stroke="#fff" strokeOpacity={0.55} strokeWidth={2} strokeLinecap="round" />
          <text x={28} y={32.5} textAnchor="middle" className="font-rounded" fontWeight={700} fontSize={long ? 10.5 : 12} fill="#3b2a1a" fillOpacity={0.72}>
            {label}
          </text>
        </>
      ) : (
        <>
          <circle cx={28} cy={28} r={25} fill="none" stroke="var(--line-strong)" strokeWidth={1.5} strokeDasharray="3 3" />
          {progress > 0 ? (
            <circle
              cx={28}
              cy={28}
              r={25}
              fill="none"
              stroke="var(--cat-freed)"
              strokeWidth={2.5}
              strokeLinecap="round"
              pathLength={157}
              strokeDasharray={`${(Math.min(100, progress) / 100) * 157} 157`}
              transform="rotate(-90 28 28)"
            />
          ) : null}
          <text x={28} y={32} textAnchor="middle" fontWeight={600} fontSize={long ? 10 : 11.5} fill="var(--muted)">
            {label}
          </text>
        </>
      )}
    </svg>
  )
}
