export interface SourceText {
  text: string;
  line: number;
  template: boolean;
}
export function sourceTexts(path: string, text: string): SourceText[];
export function checkEnglishTable(web: string): string[];
