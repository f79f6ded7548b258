// The graph face's canvas. Loaded on demand (see MemoryPane), together with
// the canvas library and its stylesheet.
import {
  addEdge,
  Background,
  BackgroundVariant,
  Handle,
  MiniMap,
  Position,
  ReactFlow,
  ReactFlowProvider,
  useNodes,
  useReactFlow,
  type Connection,
  type Edge,
  type Node,
  type NodeHandle,
  type NodeProps,
  type NodeTypes,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import { Map as MapIcon, Maximize, Minus, Plus } from 'lucide-react';
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from 'react';
import { useChatScreen, useScreen } from '../../../app/chat-screen';
import type { Memory } from '../../../lib/bridge';
import { useStoreValue } from '../../../lib/store';
import {
  CARD_X,
  connectNeighbours,
  ESTIMATED_CARD_SIZE,
  firstView,
  FIRST_CARD_Y,
  FULLY_DRAWN_LIMIT,
  MAX_SCALE,
  MEMORY_NODE_KIND,
  MIN_SCALE,
  placeCards,
  stackCards,
} from '../state/layout';
import { MemoryCard } from './MemoryCard';
import { useMemoryPane } from './pane-context';

type MemoryNodeData = { memory: Memory };
type MemoryNode = Node<MemoryNodeData, typeof MEMORY_NODE_KIND>;
type CanvasContent = { from: readonly Memory[]; nodes: MemoryNode[]; edges: Edge[] };

// Colours come from the canvas variables in index.css (.memory-canvas).
const CONNECTOR_STYLE = { stroke: 'var(--memory-connector)', strokeWidth: 2 };
const connectorLook = { animated: true, style: CONNECTOR_STYLE } as const;

// A connector handle's box: 6 px and a 1 px border (the canvas stylesheet).
const HANDLE_SIZE = 8;

/**
 * Where a card's two handles sit: the middle of its top and of its bottom
 * edge, as the stylesheet puts them. Given to the canvas for the cards of a
 * long list, so that it knows them before the card is drawn: the canvas
 * draws every card whose handles it does not know, whether in view or not.
 */
function handlesOf(width: number, height: number): NodeHandle[] {
  const x = width / 2 - HANDLE_SIZE / 2;
  return [
    { type: 'target', position: Position.Top, x, y: -HANDLE_SIZE / 2, width: HANDLE_SIZE, height: HANDLE_SIZE },
    { type: 'source', position: Position.Bottom, x, y: height - HANDLE_SIZE / 2, width: HANDLE_SIZE, height: HANDLE_SIZE },
  ];
}

function toNodes(memories: readonly Memory[]): MemoryNode[] {
  // In a long list a card not drawn yet counts with the estimated size and
  // handles, so that the canvas can tell whether it is in view. A short list
  // is drawn whole, each card hidden until measured.
  const sized = memories.length > FULLY_DRAWN_LIMIT;
  const { width, height } = ESTIMATED_CARD_SIZE;
  return placeCards(memories).map(({ id, type, position, memory }) => ({
    id,
    type,
    position,
    data: { memory },
    ...(sized ? { initialWidth: width, initialHeight: height, handles: handlesOf(width, height) } : {}),
  }));
}

/** Once a card of a long list is measured, its handles follow its real size. */
function withMeasuredHandles(nodes: MemoryNode[]): MemoryNode[] {
  return nodes.map((node) => {
    const { measured, handles } = node;
    if (!handles || !measured?.width || !measured.height) return node;
    const bottom = handles.find((handle) => handle.type === 'source');
    const expected = handlesOf(measured.width, measured.height);
    if (bottom && bottom.x === expected[1].x && bottom.y === expected[1].y) return node;
    return { ...node, handles: expected };
  });
}

/**
 * Stacks the cards by their measured heights (an unmeasured card counts
 * with the estimated height); cards the user has dragged stay where they
 * were put. The same array when nothing moves.
 */
function restack(nodes: MemoryNode[], dragged: ReadonlySet<string>): MemoryNode[] {
  const ys = stackCards(nodes.map((node) => node.measured?.height ?? ESTIMATED_CARD_SIZE.height));
  let moved = false;
  const next = nodes.map((node, index) => {
    if (dragged.has(node.id) || node.position.y === ys[index]) return node;
    moved = true;
    return { ...node, position: { ...node.position, y: ys[index] } };
  });
  return moved ? next : nodes;
}

/** Every card of a short list measured (a long list is never all drawn). */
function allMeasured(nodes: readonly MemoryNode[]): boolean {
  return nodes.every((node) => Boolean(node.measured?.height));
}

function toEdges(memories: readonly Memory[]): Edge[] {
  return connectNeighbours(memories).map((connector) => ({ ...connector, ...connectorLook }));
}

const MemoryNodeView = memo(function MemoryNodeView({ data }: NodeProps<MemoryNode>) {
  const pane = useMemoryPane();
  return (
    <>
      <Handle type="target" position={Position.Top} />
      <MemoryCard memory={data.memory} pane={pane} />
      <Handle type="source" position={Position.Bottom} />
    </>
  );
});

const nodeTypes: NodeTypes = { [MEMORY_NODE_KIND]: MemoryNodeView };

export default function MemoryCanvas() {
  return (
    <ReactFlowProvider>
      <MemoryFlow />
    </ReactFlowProvider>
  );
}

// Below this pane width the overview map starts hidden: it would lie on the cards.
const MAP_SHOWN_FROM_PX = 640;

function MemoryFlow() {
  const pane = useMemoryPane();
  const memories = useStoreValue(pane.state, (s) => s.memories);
  const frame = useRef<HTMLDivElement>(null);
  const [mapShown, setMapShown] = useState(() => window.innerWidth * 0.4 >= MAP_SHOWN_FROM_PX);
  const [fitted, setFitted] = useState(false);

  // Every applied load is a new list: the cards are built again at their
  // computed places and the connectors between neighbours, so a dragged
  // card goes back and connectors the user drew are dropped. What the user
  // changes (drags, drawn connectors, selection) is kept only together with
  // the list it was made on; changes reported for an older list are ignored.
  const built = useMemo(() => ({ from: memories, nodes: toNodes(memories), edges: toEdges(memories) }), [memories]);
  const [edited, setEdited] = useState<CanvasContent>(built);
  const shown = edited.from === memories ? edited : built;
  const dragged = useRef<{ from: readonly Memory[]; ids: Set<string> }>({ from: memories, ids: new Set() });
  if (dragged.current.from !== memories) dragged.current = { from: memories, ids: new Set() };
  const edit = useCallback(
    (change: (content: CanvasContent) => CanvasContent) =>
      setEdited((previous) => {
        const current = previous.from === built.from ? previous : built;
        return change(current);
      }),
    [built],
  );

  // A long list draws only the cards in view: a card costs a Markdown
  // drawing and a measurement, and hundreds of them took seconds.
  const windowed = memories.length > FULLY_DRAWN_LIMIT;

  const onConnect = useCallback(
    (connection: Connection) =>
      edit((content) => ({ ...content, edges: addEdge({ ...connection, ...connectorLook }, content.edges) })),
    [edit],
  );

  return (
    <div className="memory-canvas absolute inset-0 flex flex-col">
      <CanvasToolbar mapShown={mapShown} onToggleMap={() => setMapShown((was) => !was)} />
      <div ref={frame} className="relative min-h-0 flex-1">
        <ReactFlow<MemoryNode, Edge>
          nodes={shown.nodes}
          edges={shown.edges}
          nodeTypes={nodeTypes}
          onNodesChange={(changes) => {
            for (const change of changes) {
              if (change.type === 'position' && change.dragging) dragged.current.ids.add(change.id);
            }
            const resized = changes.toArray().some((change) => change.type === 'dimensions');
            edit((content) => {
              const applied = withMeasuredHandles(changes.applyTo(content.nodes));
              return { ...content, nodes: resized ? restack(applied, dragged.current.ids) : applied };
            });
          }}
          onEdgesChange={(changes) => edit((content) => ({ ...content, edges: changes.applyTo(content.edges) }))}
          onConnect={onConnect}
          defaultEdgeOptions={connectorLook}
          connectionLineStyle={CONNECTOR_STYLE}
          minZoom={MIN_SCALE}
          maxZoom={MAX_SCALE}
          deleteKeyCode={null}
          edgesFocusable={false}
          proOptions={{ hideAttribution: true }}
          onlyRenderVisibleElements={windowed}
        >
          <Background variant={BackgroundVariant.Dots} gap={16} size={1} />
          {mapShown && <MiniMap position="bottom-right" pannable={false} zoomable={false} />}
          <FitWhenFirstDrawn frame={frame} windowed={windowed} nodes={shown.nodes} onFitted={setFitted} />
          <RevealAskedCard frame={frame} ready={fitted} memories={memories} />
        </ReactFlow>
      </div>
    </div>
  );
}

/**
 * The canvas's own buttons, in a strip above the canvas so they never lie
 * on a card: zoom in, zoom out, fit, and the overview map on or off.
 */
function CanvasToolbar({ mapShown, onToggleMap }: { mapShown: boolean; onToggleMap: () => void }) {
  const flow = useReactFlow();
  return (
    <div
      role="toolbar"
      aria-label="Canvas"
      className="flex shrink-0 items-center gap-1 border-b border-line bg-surface px-2 py-1"
      data-testid="canvas-toolbar"
    >
      <ToolButton label="Zoom in" onClick={() => void flow.zoomIn()}>
        <Plus aria-hidden="true" className="h-4 w-4" />
      </ToolButton>
      <ToolButton label="Zoom out" onClick={() => void flow.zoomOut()}>
        <Minus aria-hidden="true" className="h-4 w-4" />
      </ToolButton>
      <ToolButton label="Fit view" onClick={() => void flow.fitView({ minZoom: MIN_SCALE, maxZoom: 1 })}>
        <Maximize aria-hidden="true" className="h-4 w-4" />
      </ToolButton>
      <ToolButton label={mapShown ? 'Hide map' : 'Show map'} pressed={mapShown} onClick={onToggleMap}>
        <MapIcon aria-hidden="true" className="h-4 w-4" />
      </ToolButton>
    </div>
  );
}

function ToolButton({
  label,
  pressed,
  onClick,
  children,
}: {
  label: string;
  pressed?: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      aria-pressed={pressed}
      onClick={onClick}
      className={`flex h-7 w-7 items-center justify-center rounded-md text-subtle transition-colors hover:bg-line hover:text-ink focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring ${
        pressed ? 'bg-line text-ink' : ''
      }`}
    >
      {children}
    </button>
  );
}

/**
 * Sets the first view once the cards are placed: a short list when every
 * card is measured and stacked, a long one (not all drawn) at once from the
 * estimated places. All cards when they fit at a readable scale, otherwise
 * the newest at a readable scale (see firstView). From then on the view
 * belongs to the user; the canvas is made anew for each conversation, so
 * every switch fits again. The frame is then marked `data-fitted`.
 */
function FitWhenFirstDrawn({
  frame,
  windowed,
  nodes,
  onFitted,
}: {
  frame: RefObject<HTMLDivElement>;
  windowed: boolean;
  nodes: readonly MemoryNode[];
  onFitted: (fitted: boolean) => void;
}) {
  const flow = useReactFlow();
  const fitted = useRef(false);
  useEffect(() => {
    const element = frame.current;
    if (fitted.current || nodes.length === 0 || !element) return;
    if (!windowed && !allMeasured(nodes)) return;
    const last = nodes[nodes.length - 1];
    const lastHeight = last.measured?.height ?? ESTIMATED_CARD_SIZE.height;
    // Stacked yet? (The measured heights arrive before the restacked places.)
    const stacked = stackCards(nodes.map((node) => node.measured?.height ?? ESTIMATED_CARD_SIZE.height));
    if (!windowed && last.position.y !== stacked[stacked.length - 1]) return;
    fitted.current = true;
    const width = Math.max(...nodes.map((node) => node.measured?.width ?? ESTIMATED_CARD_SIZE.width));
    const bounds = { x: CARD_X, y: FIRST_CARD_Y, width, height: last.position.y + lastHeight - FIRST_CARD_Y };
    void flow.setViewport(firstView(bounds, element.clientWidth, element.clientHeight)).then(() => {
      const canvas = element.closest<HTMLElement>('.memory-canvas') ?? element;
      canvas.dataset.fitted = 'true';
      onFitted(true);
    });
  }, [nodes, windowed, flow, frame, onFitted]);
  return null;
}

/** How long a card opened from a search result stays outlined. */
const REVEALED_OUTLINE_MS = 2500;

/**
 * A card asked for (a search result): once the canvas has had its first fit
 * and the card is in the list, the view is centred on it and the card is
 * outlined for a moment. The canvas is then marked `data-revealed`.
 */
function RevealAskedCard({
  frame,
  ready,
  memories,
}: {
  frame: RefObject<HTMLDivElement>;
  ready: boolean;
  memories: readonly Memory[];
}) {
  const { screen } = useChatScreen();
  const request = useScreen((s) => s.revealMemory);
  const flow = useReactFlow();
  // The canvas takes a new list in its own update: look again when its cards change.
  const cards = useNodes();
  useEffect(() => {
    if (!request || !ready || !memories.some((memory) => memory.id === request.id)) return;
    const card = flow.getNode(request.id);
    if (!card) return;
    screen.set({ revealMemory: null });
    const width = card.measured?.width ?? ESTIMATED_CARD_SIZE.width;
    const height = card.measured?.height ?? ESTIMATED_CARD_SIZE.height;
    void flow
      .setCenter(card.position.x + width / 2, card.position.y + height / 2, {
        zoom: Math.max(flow.getZoom(), 0.8),
        duration: 250,
      })
      .then(() => {
        const element = frame.current?.closest<HTMLElement>('.memory-canvas') ?? frame.current;
        if (!element) return;
        element.dataset.revealed = request.id;
        const shown = Array.from(element.querySelectorAll<HTMLElement>('[data-memory-card]')).find(
          (candidate) => candidate.dataset.memoryCard === request.id,
        );
        if (!shown) return;
        shown.style.outline = '3px solid #f59e0b';
        shown.style.borderRadius = '14px';
        setTimeout(() => {
          shown.style.outline = '';
        }, REVEALED_OUTLINE_MS);
      });
  }, [request, ready, memories, cards, flow, frame, screen]);
  return null;
}
