import { describe, expect, it } from 'vitest';
import { matchesTitleFilter } from './title-filter';

describe('matchesTitleFilter', () => {
  it.each([
    ['Trip to Lisbon', '', true],
    ['Trip to Lisbon', '   ', true],
    ['Trip to Lisbon', 'lis', true],
    ['Trip to Lisbon', 'LISBON trip', true],
    ['Trip to Lisbon', 'porto', false],
    ['Café notes', 'cafe', true],
    ['Résumé help', 'resume', true],
    ['東京旅行', '東京', true],
    ['Plan (draft)', '(draft', true],
    ['Plan', '.*', false],
  ])('%s with %s → %s', (title, filter, expected) => {
    expect(matchesTitleFilter(title, filter)).toBe(expected);
  });
});
