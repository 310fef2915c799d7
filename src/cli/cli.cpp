// Anchors the framework library while it has no other source.
namespace cli {}
