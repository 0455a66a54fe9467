"""Unit data of the ops features (not a feature)."""
