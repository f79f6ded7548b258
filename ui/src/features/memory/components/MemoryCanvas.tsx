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
  useReactFlow,
  type Connection,
  type Edge,
  type Node,
  type NodeProps,
  type NodeTypes,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import { memo, useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import type { Memory } from '../../../lib/bridge';
import { useStoreValue } from '../../../lib/store';
import { connectNeighbours, fitView, MAX_SCALE, MEMORY_NODE_KIND, MIN_SCALE, placeCards } from '../state/layout';
import { MemoryCard } from './MemoryCard';
import { useMemoryPane } from './pane-context';

type MemoryNodeData = { memory: Memory };
type MemoryNode = Node<MemoryNodeData, typeof MEMORY_NODE_KIND>;

// Colours come from the canvas variables in index.css (.memory-canvas).
const CONNECTOR_STYLE = { stroke: 'var(--memory-connector)', strokeWidth: 2 };
const connectorLook = { animated: true, style: CONNECTOR_STYLE } as const;

function toNodes(memories: readonly Memory[]): MemoryNode[] {
  return placeCards(memories).map(({ id, type, position, memory }) => ({ id, type, position, data: { memory } }));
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

  // Every applied load is a new list: cards go back to their computed
  // places and connectors the user drew are dropped.
  const [builtFrom, setBuiltFrom] = useState(memories);
  const [nodes, setNodes] = useState<MemoryNode[]>(() => toNodes(memories));
  const [edges, setEdges] = useState<Edge[]>(() => toEdges(memories));
  if (builtFrom !== memories) {
    setBuiltFrom(memories);
    setNodes(toNodes(memories));
    setEdges(toEdges(memories));
  }

  const onConnect = useCallback(
    (connection: Connection) => setEdges((current) => addEdge({ ...connection, ...connectorLook }, current)),
    [],
  );

  return (
    <div ref={frame} className="memory-canvas absolute inset-0">
      <ReactFlow<MemoryNode, Edge>
        nodes={nodes}
        edges={edges}
        nodeTypes={nodeTypes}
        onNodesChange={(changes) => setNodes((current) => changes.applyTo(current))}
        onEdgesChange={(changes) => setEdges((current) => changes.applyTo(current))}
        onConnect={onConnect}
        defaultEdgeOptions={connectorLook}
        connectionLineStyle={CONNECTOR_STYLE}
        minZoom={MIN_SCALE}
        maxZoom={MAX_SCALE}
        deleteKeyCode={null}
        proOptions={{ hideAttribution: true }}
      >
        <Background variant={BackgroundVariant.Dots} gap={16} size={1} />
        <Controls position="bottom-left" showInteractive />
        <MiniMap position="bottom-right" pannable={false} zoomable={false} />
        <FitWhenFirstDrawn frame={frame} />
      </ReactFlow>
    </div>
  );
}

/**
 * Fits the view to the cards once, as soon as they are first drawn after
 * the graph face appeared; from then on the view belongs to the user.
 */
function FitWhenFirstDrawn({ frame }: { frame: RefObject<HTMLDivElement> }) {
  const drawn = useNodesInitialized();
  const flow = useReactFlow();
  const fitted = useRef(false);
  useEffect(() => {
    if (fitted.current || !drawn) return;
    const cards = flow.getNodes();
    const element = frame.current;
    if (cards.length === 0 || !element) return;
    fitted.current = true;
    void flow.setViewport(fitView(flow.getNodesBounds(cards), element.clientWidth, element.clientHeight));
  }, [drawn, flow, frame]);
  return null;
}
