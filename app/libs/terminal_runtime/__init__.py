"""The terminal runtime: reading shells' stdout logs and projecting them onto emulated screens."""
