// The graph face's canvas. Loaded on demand (see MemoryPane), together with
// the canvas library and its stylesheet.
import {
  addEdge,
  Background,
  BackgroundVariant,
  Controls,
  Handle,
  MiniMap,
  Position,
  ReactFlow,
  useNodesInitialized,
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
import { memo, useCallback, useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { useChatScreen, useScreen } from '../../../app/chat-screen';
import type { Memory } from '../../../lib/bridge';
import { useStoreValue } from '../../../lib/store';
import {
  connectNeighbours,
  ESTIMATED_CARD_SIZE,
  estimatedBounds,
  fitView,
  FULLY_DRAWN_LIMIT,
  MAX_SCALE,
  MEMORY_NODE_KIND,
  MIN_SCALE,
  placeCards,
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
  const pane = useMemoryPane();
  const memories = useStoreValue(pane.state, (s) => s.memories);
  const frame = useRef<HTMLDivElement>(null);
  const [fitted, setFitted] = useState(false);

  // Every applied load is a new list: the cards are built again at their
  // computed places and the connectors between neighbours, so a dragged
  // card goes back and connectors the user drew are dropped. What the user
  // changes (drags, drawn connectors, selection) is kept only together with
  // the list it was made on; changes reported for an older list are ignored.
  const built = useMemo(() => ({ from: memories, nodes: toNodes(memories), edges: toEdges(memories) }), [memories]);
  const [edited, setEdited] = useState<CanvasContent>(built);
  const shown = edited.from === memories ? edited : built;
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
    <div ref={frame} className="memory-canvas absolute inset-0">
      <ReactFlow<MemoryNode, Edge>
        nodes={shown.nodes}
        edges={shown.edges}
        nodeTypes={nodeTypes}
        onNodesChange={(changes) =>
          edit((content) => ({ ...content, nodes: withMeasuredHandles(changes.applyTo(content.nodes)) }))
        }
        onEdgesChange={(changes) => edit((content) => ({ ...content, edges: changes.applyTo(content.edges) }))}
        onConnect={onConnect}
        defaultEdgeOptions={connectorLook}
        connectionLineStyle={CONNECTOR_STYLE}
        minZoom={MIN_SCALE}
        maxZoom={MAX_SCALE}
        deleteKeyCode={null}
        proOptions={{ hideAttribution: true }}
        onlyRenderVisibleElements={windowed}
      >
        <Background variant={BackgroundVariant.Dots} gap={16} size={1} />
        <Controls position="bottom-left" showInteractive />
        <MiniMap position="bottom-right" pannable={false} zoomable={false} />
        <FitWhenFirstDrawn frame={frame} windowed={windowed} count={memories.length} onFitted={setFitted} />
        <RevealAskedCard frame={frame} ready={fitted} memories={memories} />
      </ReactFlow>
    </div>
  );
}

/**
 * Fits the view to the cards once, as soon as they are first drawn after
 * the graph face appeared; from then on the view belongs to the user. A
 * short list is fitted to the cards' measured extent; a long one, whose
 * cards are not all drawn, at once to their places and the estimated card
 * size (its scale is the smallest anyway). The frame is then marked
 * `data-fitted`.
 */
function FitWhenFirstDrawn({
  frame,
  windowed,
  count,
  onFitted,
}: {
  frame: RefObject<HTMLDivElement>;
  windowed: boolean;
  count: number;
  onFitted: (fitted: boolean) => void;
}) {
  const drawn = useNodesInitialized();
  const flow = useReactFlow();
  const fitted = useRef(false);
  useEffect(() => {
    const element = frame.current;
    if (fitted.current || count === 0 || !element || !(drawn || windowed)) return;
    const cards = flow.getNodes();
    if (cards.length === 0) return;
    fitted.current = true;
    const bounds = windowed ? estimatedBounds(cards.length) : flow.getNodesBounds(cards);
    void flow.setViewport(fitView(bounds, element.clientWidth, element.clientHeight)).then(() => {
      element.dataset.fitted = 'true';
      onFitted(true);
    });
  }, [drawn, windowed, count, flow, frame, onFitted]);
  return null;
}

/** How long a card opened from a search result stays outlined. */
const REVEALED_OUTLINE_MS = 2500;

/**
 * A card asked for (a search result): once the canvas has had its first fit
 * and the card is in the list, the view is centred on it and the card is
 * outlined for a moment. The frame is then marked `data-revealed`.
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
        const element = frame.current;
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
