export function renderMainWindowShells<L extends string>(root: string, languages: L[]): Promise<Record<L, string>>;
