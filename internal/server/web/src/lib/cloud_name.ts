// How a sentence names the cloud in use, from the daemon's name for it
// (the status's provider_name): Google Drive by its own name, the simulated
// cloud as "the simulated cloud on this computer", and "the cloud" while the
// status is not in.
export function cloudInText(providerName: string | null | undefined): string {
  if (!providerName) return 'the cloud'
  if (providerName.startsWith('Google Drive')) return 'Google Drive'
  return `the ${providerName.charAt(0).toLowerCase()}${providerName.slice(1)}`
}

// Where a deleted file's cloud copy waits: "your Google Drive trash", "the
// trash of the simulated cloud on this computer".
export function cloudTrash(providerName: string | null | undefined): string {
  const cloud = cloudInText(providerName)
  return cloud === 'Google Drive' ? 'your Google Drive trash' : `the trash of ${cloud}`
}
