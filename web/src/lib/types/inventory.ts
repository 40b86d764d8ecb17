// Inventory records as the core answers them.

export type StockStatus = 'GOOD' | 'OK' | 'LOW' | 'CRITICAL' | 'OUT' | string;

export type InventoryItem = {
  id: string;
  category_id: string | null;
  category_name?: string | null;
  category_color?: string | null;
  name: string;
  description: string | null;
  sku: string | null;
  unit: string;
  quantity_in_stock: number;
  reserved_quantity: number | null;
  min_stock_alert: number | null;
  cost_per_unit: number;
  supplier: string | null;
  image_url: string | null;
  is_active: number | null;
  stock_status?: StockStatus;
  created_at: string;
  updated_at: string;
};

export type InventoryCategory = {
  id: string;
  name: string;
  description: string | null;
  color: string | null;
  image_url: string | null;
  is_active: number | null;
};

/** A row of get_item_transactions. */
export type Movement = {
  id: string;
  item_id: string;
  transaction_type: string;
  quantity: number;
  notes: string | null;
  created_at: string;
  lot_number: string | null;
  reference_type: string | null;
};

export type RecordLockStatus = {
  is_locked: boolean;
  locked_by_user_id: string | null;
  locked_by_username: string | null;
  locked_at: string | null;
};

export type InventoryLocation = {
  id: string;
  name: string;
  kind: string;
  parent_id: string | null;
  color: string | null;
  image_url: string | null;
  is_active: number | null;
};

export type LocationStock = {
  id: string;
  location_id: string;
  location_name: string;
  location_color: string | null;
  quantity: number;
  reorder_point: number | null;
};

/** Where an item's stock sits, from get_item_stock_by_location. */
export type StockAssignment = {
  item_id: string;
  total: number;
  assigned: number;
  unassigned: number;
  over_assigned: boolean;
  by_location: LocationStock[];
};

export type InventoryLot = {
  id: string;
  item_id: string;
  location_id: string | null;
  lot_number: string;
  expiry_date: string | null;
  quantity: number;
  note: string | null;
  created_at: string;
  updated_at: string;
};
