export { SearchPalette } from './components/SearchPalette';
export { createSearchPalette, type SearchPalette as SearchPaletteController } from './state/search-palette';
