import rehypeRaw from 'rehype-raw';
import rehypeSanitize, { defaultSchema, type Options as SanitizeSchema } from 'rehype-sanitize';
import remarkGfm from 'remark-gfm';
import type { PluggableList } from 'unified';

// GitHub's own allow-list: <b>, <details>, tables, images and the like draw;
// script, style, iframe, object, embed, form, meta, base, svg and every
// event-handler or style attribute do not, and ids are prefixed so that
// nothing in a reply can shadow a global of the page.
//
// Two changes: the address check is left to `filterAddress` (applied to
// every address attribute afterwards), so a refused address becomes empty
// instead of disappearing; and the text inside <style> is dropped with the
// element rather than shown as text.
export const sanitizeSchema: SanitizeSchema = {
  ...defaultSchema,
  protocols: {},
  strip: [...(defaultSchema.strip ?? []), 'style'],
};

export const remarkPlugins: PluggableList = [remarkGfm];

// Order matters: raw HTML becomes elements first, then everything is
// sanitized together.
export const rehypePlugins: PluggableList = [rehypeRaw, [rehypeSanitize, sanitizeSchema]];
