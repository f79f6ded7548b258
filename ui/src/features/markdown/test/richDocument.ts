// A reply that uses every element the renderer styles, for tests and the
// streaming benchmark.
export const richDocument = `# Setting up the project

Some **bold**, some *emphasis*, ~~struck~~ text and \`inline code\` with a
bare address www.example.com and a [link](https://example.com/docs).

## Steps

1. Install the tools
2. Run the build:
   \`\`\`bash
   npm ci && npm run build
   \`\`\`
3. Check the output

- [x] done item
- [ ] open item
  - nested bullet

### A table

| Name | Value | Notes |
|:-----|------:|-------|
| alpha | 1 | first |
| beta | 22 | *second* |

#### Code

\`\`\`typescript
export function add(a: number, b: number): number {
  // Sum of two numbers.
  return a + b; // "plus"
}
\`\`\`

> A quote that spans
> two lines.

---

    indented code block

\`\`\`
plain fence
\`\`\`

Setext heading
--------------

Lazy
continuation line.
##### Small heading

Final paragraph with a footnote-like [^note] mark and a trailing line.
`;
