"""The app logic loaded into the code app worker's embedded interpreter."""
