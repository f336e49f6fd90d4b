// A disk tool's result whose fields the page that shows it spells out.
// Until then only the keys are known to be text, so a reader must narrow.
export interface ToolResult {
  [key: string]: unknown
}

// The answer shared by the removal routes of the cleaners.
export interface RemovalResult {
  removed: number
  freed_bytes: number
  // Cleans of files some program still holds open: what comes back once it
  // closes them, and the sentence that says both figures.
  pending_bytes?: number
  message?: string
  errors: string[] | null
}
