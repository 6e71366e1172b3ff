/*
 * Copies a draw packet's items, read by fixed index, into a DrawItems. The options item, which may
 * be absent, is read only when the list reaches it.
 */
#include "client/pictures/draw_items.h"

namespace nolv {

DrawItems read_draw_items(const std::vector<Yaml>& items) {
  DrawItems d;
  d.wid = packet_get_usize(items, draw_item::kWid);
  d.x = packet_get_i32(items, draw_item::kX);
  d.y = packet_get_i32(items, draw_item::kY);
  d.width = packet_get_u32(items, draw_item::kWidth);
  d.height = packet_get_u32(items, draw_item::kHeight);
  d.coding = packet_get_str(items, draw_item::kCoding);
  d.packet_sequence = packet_get_usize(items, draw_item::kPacketSequence);
  // Without options, full_range stays empty and the decoder keeps its previous range.
  if (items.size() > draw_item::kOptions)
    d.full_range = yaml_dict_get_bool(items[draw_item::kOptions], "full-range");
  return d;
}

}  // namespace nolv
