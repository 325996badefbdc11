// The build's version, with the release name of its minor line when it has one.
const releaseNames: Record<string, string> = {
  '0.2': 'Saltmarsh',
  '0.3': 'Tidewater',
};

const versionPattern = /^v?(\d+)\.(\d+)\.(\d+)(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$/;

export function versionLabel(version: string): string {
  const match = versionPattern.exec(version);
  const name = match ? releaseNames[`${Number(match[1])}.${Number(match[2])}`] : undefined;
  return name ? `${version} · ${name}` : version;
}

// The release tag of this build ("v" and the package version), the same text the desktop program
// reports as its current version, so every window shows one version.
export const appVersion: string = `v${__APP_VERSION__}`;
