// Keeps only the answer of the newest request: a slow answer for "a" must
// not replace the list already shown for "ab".
export function latestOnly() {
  let issued = 0
  return <T,>(request: Promise<T>): Promise<{ current: boolean; value: T }> => {
    const mine = ++issued
    return request.then((value) => ({ current: mine === issued, value }))
  }
}

// Runs run() at once when it is idle; a call while it runs asks for one more
// run after it, however many calls come meanwhile. A burst of events that
// each ask for a reload then costs two loads, not one each, and never leaves
// every answer replaced by a newer question.
export function coalescing(run: () => Promise<unknown>): () => void {
  let running = false
  let again = false
  const go = () => {
    if (running) {
      again = true
      return
    }
    running = true
    void run()
      .catch(() => {})
      .finally(() => {
        running = false
        if (again) {
          again = false
          go()
        }
      })
  }
  return go
}
